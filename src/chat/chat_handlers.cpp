#include "chat/chat_handlers.hpp"

#include "chat/records.hpp"

namespace chat {

// Delivery arrives with the outbound client; until then each route decodes its request.
boost::asio::awaitable<void> handler(std::string_view body) {
  relay::decodeRequest<ResDataSlice>(body);
  co_return;
}

boost::asio::awaitable<void> handlerWxjqr(std::string_view body) {
  relay::decodeRequest<DingdingSlice>(body);
  co_return;
}

boost::asio::awaitable<void> handlerDingding(std::string_view body) {
  relay::decodeRequest<DingdingSlice>(body);
  co_return;
}

boost::asio::awaitable<void> handlerFeishu(std::string_view body) {
  relay::decodeRequest<FeishuSlice>(body);
  co_return;
}

}  // namespace chat
